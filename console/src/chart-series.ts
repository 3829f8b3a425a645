// The chart's two series (the tree's CPU and memory), kept by the console
// itself for the last ten minutes: the monitor's history is bounded by
// process entries, so for a large tree it holds only seconds of them.
import { Snapshot } from "@vellane/client";

export interface ChartPoint {
  at: number;
  cpu: number;
  resident: number;
}

export const kChartMs = 10 * 60_000;

export function chartPoint(snapshot: Snapshot): ChartPoint {
  let cpu = 0;
  let resident = 0;
  for (const p of snapshot.processes) {
    cpu += p.cpuPercent ?? 0;
    resident += p.residentBytes;
  }
  return { at: snapshot.sampledAtUnixMs, cpu, resident };
}

export class ChartSeries {
  private readonly points: ChartPoint[] = [];

  add(point: ChartPoint): void {
    const last = this.points[this.points.length - 1];
    if (last && point.at <= last.at) return;
    this.points.push(point);
    while (this.points.length && this.points[0].at < point.at - kChartMs) this.points.shift();
  }

  all(): ChartPoint[] {
    return [...this.points];
  }
}
