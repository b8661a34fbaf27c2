/*
 * Supplies an empty built-in model price list; prices then needs one passed in.
 */
#include "internal/usage/model_catalog.h"

namespace qv::usage {

std::string_view modelPricesJSON() { return {}; }

}  // namespace qv::usage
