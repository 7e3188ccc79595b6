// Passes whose checks are not written yet; each succeeds until its own file replaces it here.

#include "src/config/validator/passes.hpp"

namespace plovrek::config::validator {

Check ensure_auth_config(const schema::Config&, const ValidationContext&) { return {}; }

}  // namespace plovrek::config::validator
