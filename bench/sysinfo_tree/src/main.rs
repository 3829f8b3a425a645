//! Samples the process tree below ROOT_PID once a second for SECONDS seconds
//! with sysinfo, reading what the monitor reads (parent, start and run time,
//! name, arguments, state, CPU, memory and disk I/O), and prints the last
//! tree size.
//!
//!     sysinfo_tree ROOT_PID SECONDS
use std::collections::{HashMap, VecDeque};
use std::time::{Duration, Instant};
use sysinfo::{Pid, ProcessRefreshKind, ProcessesToUpdate, System, UpdateKind};

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let root: usize = args[1].parse().expect("ROOT_PID");
    let seconds: u64 = args[2].parse().expect("SECONDS");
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
        system.refresh_processes_specifics(ProcessesToUpdate::All, true, refresh);
        let mut children: HashMap<Pid, Vec<Pid>> = HashMap::new();
        for (pid, process) in system.processes() {
            if let Some(parent) = process.parent() {
                children.entry(parent).or_default().push(*pid);
            }
        }
        let mut queue = VecDeque::from([Pid::from(root)]);
        let mut total = 0.0f32;
        size = 0;
        while let Some(pid) = queue.pop_front() {
            if let Some(process) = system.process(pid) {
                size += 1;
                total += process.cpu_usage();
                std::hint::black_box((process.memory(), process.virtual_memory(), process.disk_usage()));
                std::hint::black_box((process.name(), process.cmd(), process.status(), process.start_time(), process.run_time()));
            }
            if let Some(list) = children.get(&pid) {
                queue.extend(list.iter().copied());
            }
        }
        std::hint::black_box(total);
        if let Some(rest) = Duration::from_secs(1).checked_sub(tick.elapsed()) {
            std::thread::sleep(rest);
        }
    }
    println!("{size}");
}
