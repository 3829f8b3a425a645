// The real recordings the console offers for transcription: those the
// bootstrap fetched and checked by hash, and the LibriVox readings of
// Debian's pocketsphinx test data.
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

export interface Recording {
  name: string;
  description: string;
  file: string;
}

const candidates: Recording[] = [
  {
    name: "jfk.wav",
    description: "A public speech (whisper.cpp's sample, 11 s)",
    file: path.join(os.homedir(), ".cache/vellane/whisper.cpp-1.8.5/samples/jfk.wav"),
  },
  ...["0870", "0880", "0890"].map((n) => ({
    name: `librivox-${n}.wav`,
    description: `Sense and Sensibility, read by a LibriVox volunteer (part ${n})`,
    file: `/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-${n}.wav`,
  })),
];

export function bundledRecordings(): Recording[] {
  return candidates.filter((r) => fs.existsSync(r.file));
}
