//! Samples the given processes (a tree's pids, as ps -p and top -p are
//! given them) once a second for SECONDS seconds with sysinfo, reading what
//! the monitor reads (parent, start and run time, name, arguments, state,
//! CPU, memory and disk I/O), and prints how many it found at the end.
//!
//!     sysinfo_tree SECONDS PID...
use std::time::{Duration, Instant};
use sysinfo::{Pid, ProcessRefreshKind, ProcessesToUpdate, System, UpdateKind};

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let seconds: u64 = args[1].parse().expect("SECONDS");
    let pids: Vec<Pid> = args[2..].iter().map(|p| Pid::from(p.parse::<usize>().expect("PID"))).collect();
    let refresh = ProcessRefreshKind::nothing()
        .with_cpu()
        .with_memory()
        .with_disk_usage()
        .with_cmd(UpdateKind::Always)
        .with_exe(UpdateKind::OnlyIfNotSet);
    let mut system = System::new().expect("sysinfo");
    let start = Instant::now();
    let mut size = 0;
    while start.elapsed() < Duration::from_secs(seconds) {
        let tick = Instant::now();
        system.refresh_processes_specifics(ProcessesToUpdate::Some(&pids), true, refresh);
        let mut total = 0.0f32;
        size = 0;
        for pid in &pids {
            if let Some(process) = system.process(*pid) {
                size += 1;
                total += process.cpu_usage();
                std::hint::black_box((process.memory(), process.virtual_memory(), process.disk_usage(), process.parent()));
                std::hint::black_box((process.name(), process.cmd(), process.status(), process.start_time(), process.run_time()));
            }
        }
        std::hint::black_box(total);
        if let Some(rest) = Duration::from_secs(1).checked_sub(tick.elapsed()) {
            std::thread::sleep(rest);
        }
    }
    println!("{size}");
}
