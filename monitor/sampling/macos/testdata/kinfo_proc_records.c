/*
 * Holds two constant kinfo_proc records, the first with a 17-character `p_comm` that leaves no
 * room for a NUL.
 */
#include <sys/sysctl.h>
const struct kinfo_proc vellane_recorded[2] = {
    {.kp_proc = {.p_un = {.__p_starttime = {.tv_sec = 1700000000, .tv_usec = 123456}},
                 .p_pid = 4242,
                 .p_comm = "seventeen-bytes-x"},
     .kp_eproc = {.e_ppid = 1, .e_pgid = 4240}},
    {.kp_proc = {.p_pid = 0, .p_comm = "kernel_task"}},
};
