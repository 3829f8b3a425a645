#pragma once

#include <vector>

#include "process_table.hpp"
#include "records.hpp"

namespace monitor {

// Every process of the system as basic rows, sorted by pid, from a table
// made for this call alone.
std::vector<ProcessSummary> list_processes(
    const sampling::ProcessTableFactory& make_table = sampling::make_platform_process_table);

// Every process as identity rows, through qm_process_identities; empty when
// that fails.
std::vector<ProcessIdentity> list_process_identities();

}  // namespace monitor
