// The stand-in store: HxStore.hxd, a JSON document (layout in README.md), turned into the object
// graph that HxCore's root answers with.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "runtime.h"

namespace hxsim {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The root object (HxRoot) of the store file. Throws StoreError saying what is wrong when the
// file is not a readable store.
Object* load_store(World& world, const std::filesystem::path& store_file);

}  // namespace hxsim
