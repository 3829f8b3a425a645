#include <cstdio>

int main(int argc, char**) {
  if (argc < 2) {
    std::fputs("usage: vellane-tunnel <serve|mirror> [flags]\n", stderr);
    return 2;
  }
  // The node binding and the SSH terminal server are not linked into this
  // build yet; without them the tunnel cannot come up.
  std::fputs("vellane-tunnel: no node binding in this build\n", stderr);
  return 1;
}
