// How a run, or one step of it, ended.
#pragma once

namespace keyveil {

// Each failure names the step and so the file at fault; errno is not part
// of the contract.
enum class Outcome {
    ok,
    open_in,        // IN could not be opened
    out_of_memory,  // the block buffer could not be allocated
    read_in,        // reading IN (or asking it for its status or offset) failed
    open_out,       // OUT could not be opened
    write_out,      // reserving, truncating, writing or closing OUT failed, or
                    // rewriting in place could not be done safely
    stopped,        // a signal ended the run; what it wrote was put back or cut back
};

}  // namespace keyveil
