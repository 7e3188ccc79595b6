#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace plovrek::utils::async {
class Semaphore;
}
namespace plovrek::signals::embedding {
class ModelState;
}

namespace plovrek::routing::plugins {

// Process-wide plugin settings that server start-up fills once before serving. The first call of
// each setter wins; later calls leave the stored value. Reads are lock-free once set.

void set_plugin_inference_semaphore(std::shared_ptr<utils::async::Semaphore> semaphore);
std::shared_ptr<utils::async::Semaphore> plugin_inference_semaphore();

void set_semantic_cache_model_state(std::shared_ptr<signals::embedding::ModelState> state);
std::shared_ptr<signals::embedding::ModelState> semantic_cache_model_state();

// A later call logs a warning with the rejected value.
void set_semantic_cache_max_entries(std::size_t max_entries);
std::optional<std::size_t> semantic_cache_max_entries();

}  // namespace plovrek::routing::plugins
