#pragma once

namespace plovrek::cli {

// Caps the inference CPU pool from PLOVREK_INFERENCE_THREADS unless OMP_NUM_THREADS is present.
// Runs once, before any other thread exists.
void apply_inference_thread_cap();

}  // namespace plovrek::cli
