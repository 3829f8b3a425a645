/*
 * Feeds raw bytes into the command reader and compares the items that leave the queue with the
 * expected ones. Most tests use a pipe, either through read_through_pipe or set up by hand where
 * the timing or the open ends matter. The helper collect drains the queue until it closes, and
 * describe turns each item into text that can be compared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_reader.hpp"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Status = QueueReceiver<QueueItem>::Status;

// The items the reader delivers for `input` written into a pipe, collected
// until the queue closes.
struct Delivery {
  std::vector<QueueItem> items;
};

// The 30 second deadline is renewed for each item, so a reader that never drops its sender fails
// the test instead of hanging it.
Delivery collect(QueueReceiver<QueueItem>& receiver) {
  Delivery d;
  for (;;) {
    std::optional<QueueItem> item;
    const auto status = receiver.receive_until(AwakeClock::now() + 30s, item);
    if (status == Status::Closed) return d;
    if (status == Status::TimedOut) {
      ADD_FAILURE() << "reader did not close the queue";
      return d;
    }
    d.items.push_back(std::move(*item));
  }
}

Delivery read_through_pipe(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Writing needs its own thread because a pipe holds a limited number of bytes: a multi-megabyte
  // input would block here until the reader drains it.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing the write end gives the reader its end of input; without it the last read would wait
    // and the queue would stay open.
    close(fds[1]);
  });
  auto [sender, receiver] = make_queue<QueueItem>(kCommandQueueCapacity);
  start_command_reader(fds[0], std::move(sender));
  Delivery d = collect(receiver);
  writer.join();
  close(fds[0]);
  return d;
}

// The command kind appears as its enum number, so "command 4 1" means kind 4 with requestId "1".
std::string describe(const QueueItem& item) {
  if (auto* notice = std::get_if<ErrorNotice>(&item)) return "notice: " + notice->message;
  const Command& c = std::get<Command>(item);
  return "command " + std::to_string(static_cast<int>(c.kind)) + " " + c.requestId;
}

std::string sample(int n) { return R"({"type":"sampleNow","version":3,"requestId":")" + std::to_string(n) + "\"}"; }

TEST(CommandReader, LinesBlanksLineEndsAndErrors) {
  // Nine lines give five items. The first four are blank, the fourth holding two ideographic
  // spaces (U+3000). The no-break space (U+00A0) before sample 3 is not JSON whitespace, so that
  // line becomes a notice.
  const std::string input = "\n   \t \r\n\r\n\xe3\x80\x80\xe3\x80\x80\n" + sample(1) + "\r\n  " + sample(2) +
                            "\n{\"type\":\"x\"}\n\xc2\xa0" + sample(3) + "\n" + sample(4);
  const Delivery d = read_through_pipe(input);
  ASSERT_EQ(d.items.size(), 5u);
  EXPECT_EQ(describe(d.items[0]), "command 4 1");
  EXPECT_EQ(describe(d.items[1]), "command 4 2");
  EXPECT_EQ(describe(d.items[2]).rfind("notice: invalid command: unknown variant `x`", 0), 0u);
  EXPECT_EQ(describe(d.items[3]), "notice: invalid command: expected value at line 1 column 1");
  EXPECT_EQ(describe(d.items[4]), "command 4 4");  // last line without a line feed
}

TEST(CommandReader, CarriageReturnAloneDoesNotEndALine) {
  const Delivery d = read_through_pipe("{\"type\":\"sampleNow\",\r\"version\":3,\"requestId\":\"a\"}\n");
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(describe(d.items[0]), "command 4 a");
}

TEST(CommandReader, InvalidUtf8EndsReadingWithOneNotice) {
  // The byte 0xff never occurs in UTF-8. The sample after it must not arrive, because the reader
  // stops there.
  const Delivery d = read_through_pipe(sample(1) + "\n{\"x\":\"\xff\"}\n" + sample(2) + "\n");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(describe(d.items[0]), "command 4 1");
  EXPECT_EQ(describe(d.items[1]), "notice: failed reading command stream: stream did not contain valid UTF-8");
}

TEST(CommandReader, MultiMegabyteLineIsReadWhole) {
  // The id alone is 5 MiB, 80 times the reader's 64 KiB buffer, so the line has to be pieced
  // together from many reads.
  const std::string id(5 * 1024 * 1024, 'x');
  const Delivery d =
      read_through_pipe(R"({"type":"sampleNow","version":3,"requestId":")" + id + "\"}\n" + sample(2) + "\n");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(std::get<Command>(d.items[0]).requestId, id);
  EXPECT_EQ(describe(d.items[1]), "command 4 2");
}

TEST(CommandReader, MoreThanTheQueueHoldsArriveInOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input;
  // 100 items exceed the queue's 64 places. The input is about 5 KB and has to fit in the pipe,
  // since nothing reads it yet.
  for (int i = 0; i < 100; ++i) input += sample(i) + "\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);

  auto [sender, receiver] = make_queue<QueueItem>(kCommandQueueCapacity);
  start_command_reader(fds[0], std::move(sender));
  // Give the reader time to fill the queue and wait for room; nothing is lost.
  std::this_thread::sleep_for(200ms);
  const Delivery d = collect(receiver);
  ASSERT_EQ(d.items.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(describe(d.items[i]), "command 4 " + std::to_string(i));
  close(fds[0]);
}

TEST(CommandReader, ReadFailuresAndClosedInput) {
  {
    const int dir = open("/", O_RDONLY | O_DIRECTORY);
    auto [sender, receiver] = make_queue<QueueItem>(kCommandQueueCapacity);
    // Running the reader on this thread is possible because it sends a single notice, far below
    // the queue's capacity, so no send waits for the receiver.
    run_command_reader(dir, std::move(sender));
    const Delivery d = collect(receiver);
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(describe(d.items[0]), "notice: failed reading command stream: Is a directory (os error 21)");
    close(dir);
  }
  {
    // A closed descriptor reads as the end of the input.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    auto [sender, receiver] = make_queue<QueueItem>(kCommandQueueCapacity);
    run_command_reader(fds[0], std::move(sender));
    EXPECT_TRUE(collect(receiver).items.empty());
  }
}

TEST(CommandReader, StopsWhenTheReceiverIsGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input;
  for (int i = 0; i < 100; ++i) input += sample(i) + "\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  auto [sender, receiver] = make_queue<QueueItem>(kCommandQueueCapacity);
  std::thread reader(run_command_reader, fds[0], std::move(sender));
  {
    // The receiver is destroyed at the end of this block, which wakes a send waiting for room or
    // makes the next one fail. The moved-from variable holds a null state, so its own destructor
    // does nothing.
    auto gone = std::move(receiver);
  }
  reader.join();  // returns although the pipe is still open for writing
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace monitor
