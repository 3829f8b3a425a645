// The console's temporary folder (host keys, installed models, uploads).
// It names its owner, so that a console that starts clears the folders of
// consoles that were killed before they could clear their own.
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

const kPrefix = "vellane-console-";

// A process is told apart from a later one with its pid by its start time.
function startTimeOf(pid: number): string | undefined {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  } catch {
    return undefined;
  }
}

/**
 * Removes the folders of consoles that are gone (told by their owner file;
 * where process start times cannot be read, none is removed); makes and
 * returns this one's.
 */
export function makeScratch(): string {
  const mine = startTimeOf(process.pid);
  const uid = process.getuid?.();
  for (const name of mine === undefined ? [] : fs.readdirSync(os.tmpdir())) {
    if (!name.startsWith(kPrefix)) continue;
    const folder = path.join(os.tmpdir(), name);
    try {
      const stat = fs.lstatSync(folder);
      if (!stat.isDirectory() || stat.uid !== uid) continue;
      const [pid, started] = fs.readFileSync(path.join(folder, "owner"), "utf8").trim().split(" ");
      if (startTimeOf(Number(pid)) !== started) fs.rmSync(folder, { recursive: true, force: true });
    } catch {
      // no owner file (not a folder this console makes), gone meanwhile, or not ours to read
    }
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), kPrefix));
  fs.writeFileSync(path.join(scratch, "owner"), `${process.pid} ${mine ?? ""}\n`);
  return scratch;
}
