#include "sync_pair_id.h"

#include "util/random.h"

namespace tavrin {

std::string new_pair_id() { return "pair_" + random_hex(5); }

}  // namespace tavrin
