// The bridge's C functions, exported from the stand-in's HxCore binary: the messaging bridge of
// backend/platform/hx_bridge.h over the stand-in runtime.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "framework.h"
#include "platform/hx_bridge.h"
#include "runtime.h"

// C linkage keeps the plain name and default visibility exports it, so the function can be looked
// up by name in the loaded binary.
#define HX_EXPORT extern "C" __attribute__((visibility("default")))

namespace hxsim {
namespace {

// One text for the whole process: a pointer from hx_last_error() holds until the next failure
// replaces it.
std::string& last_error() {
  static std::string text;
  return text;
}

// Keeps the data of the last result alive until the next send.
Value& last_result() {
  static Value value;
  return value;
}

// Gives a C string that outlives the caller's own: the set is never emptied and its nodes do not
// move, so earlier pointers stay valid as names are added. Equal names share one copy.
const char* interned(const std::string& name) {
  static std::set<std::string> names;
  return names.insert(name).first->c_str();
}

// The handle is looked up among the world's live objects before anything is read through it, so a
// null or stale one becomes a raised error.
Object* live_object(World& world, hx_object* handle) {
  auto* object = reinterpret_cast<Object*>(handle);
  if (!object || !world.is_live(object)) throw Raised("not an object of this runtime");
  return object;
}

// Text and bytes are copied out by size, so they may contain NULs and the caller's buffers need
// not outlive the call. A boolean travels in the integer field, where anything but 0 is true.
Value from_bridge(World& world, const hx_value& value) {
  switch (value.kind) {
    case HX_NIL:
      return std::monostate{};
    case HX_INTEGER:
      return value.integer;
    case HX_BOOLEAN:
      return value.integer != 0;
    case HX_TEXT:
      return Text{std::string(value.data, value.size)};
    case HX_BYTES:
      return Bytes{std::string(value.data, value.size)};
    case HX_DATE:
      return Date{value.seconds};
    case HX_OBJECT:
      return live_object(world, value.object);
  }
  throw Raised("argument of an unknown kind");
}

// Text and bytes are not copied: the result points into `value`, which must outlive it. A nil or a
// null object leaves the zeroed struct unchanged.
hx_value to_bridge(const Value& value) {
  hx_value converted{};
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    converted.kind = HX_INTEGER;
    converted.integer = *integer;
  } else if (const auto* boolean = std::get_if<bool>(&value)) {
    converted.kind = HX_BOOLEAN;
    converted.integer = *boolean ? 1 : 0;
  } else if (const auto* text = std::get_if<Text>(&value)) {
    converted.kind = HX_TEXT;
    converted.data = text->value.data();
    converted.size = text->value.size();
  } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
    converted.kind = HX_BYTES;
    converted.data = bytes->value.data();
    converted.size = bytes->value.size();
  } else if (const auto* date = std::get_if<Date>(&value)) {
    converted.kind = HX_DATE;
    converted.seconds = date->seconds;
  } else if (const auto* object = std::get_if<Object*>(&value); object && *object) {
    converted.kind = HX_OBJECT;
    converted.object = reinterpret_cast<hx_object*>(*object);
  }
  return converted;
}

// Gives "-[Class selector arg arg]", with "+" when the receiver is a class.
std::string journal_line(const Object& receiver, const std::string& selector, const Arguments& arguments) {
  std::string line = std::string(receiver.is_class() ? "+[" : "-[") + receiver.class_name() + " " + selector;
  for (const Value& argument : arguments) line += " " + describe(argument);
  return line + "]";
}

// Runs `body` under the world's lock; a raised error becomes `failure` with hx_last_error set.
template <typename Body, typename Result>
Result guarded(Body&& body, Result failure) {
  World& world = World::get();
  // The function statics above are shared by all callers, so conversion, sending and storing the
  // result happen under this one lock.
  std::lock_guard lock(world.mutex);
  try {
    return body(world);
  } catch (const std::exception& error) {
    last_error() = error.what();
    return failure;
  }
}

// Inert methods return nothing; their encoding must name as many arguments as the selector has.
void check_inert_method(const hx_method& method) {
  const std::string selector = method.selector ? method.selector : "";
  const std::string types = method.types ? method.types : "";
  const auto colons = static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
  // "v@:" stands for the void return, the receiver and the selector; after it comes one character
  // per argument. "hxCoreCriticalError:hxtag:id:" has 3 colons and fits "v@:C@q", as 6 - 3 = 3.
  if (selector.empty() || !types.starts_with("v@:") || types.size() - 3 != colons) {
    throw Raised("method " + selector + " has an unfit type encoding " + types);
  }
}

}  // namespace
}  // namespace hxsim

using namespace hxsim;

HX_EXPORT int hx_load_bundle(const char* path) {
  return guarded([path](World& world) {
    load_bundle(world, path ? path : "");
    return 0;
  }, 1);
}

// An unknown name gives null without raising, so hx_last_error() is not updated for it.
HX_EXPORT hx_object* hx_class_named(const char* name) {
  return guarded([name](World& world) {
    return reinterpret_cast<hx_object*>(world.class_named(name ? name : ""));
  }, static_cast<hx_object*>(nullptr));
}

// Returns the full number of selectors even when it exceeds `capacity`, so a caller can ask with 0
// first and then size its array. The names are interned because `selectors` dies with the call.
HX_EXPORT size_t hx_class_method_names(hx_object* cls, const char** names, size_t capacity) {
  return guarded([cls, names, capacity](World& world) {
    Object* object = live_object(world, cls);
    if (!object->is_class()) throw Raised("not a class");
    const std::vector<std::string> selectors = object->selectors();
    for (std::size_t i = 0; i < selectors.size() && i < capacity; ++i) names[i] = interned(selectors[i]);
    return selectors.size();
  }, static_cast<size_t>(0));
}

HX_EXPORT int hx_define_inert_class(const char* name, const char* superclass, const hx_method* methods,
                                    size_t count) {
  return guarded([=](World& world) {
    const std::string class_name = name ? name : "";
    if (class_name.empty() || world.class_named(class_name)) throw Raised("class " + class_name + " exists already");
    if (!world.class_named(superclass ? superclass : "")) throw Raised("no superclass " + std::string(superclass ? superclass : ""));
    // Every method is checked before the class is made, so one unfit encoding leaves no
    // half-defined class behind. The strings are copied, and the setup function keeps its own
    // table, so the caller's array may go away afterwards.
    std::vector<std::pair<std::string, std::string>> table;
    for (size_t i = 0; i < count; ++i) {
      check_inert_method(methods[i]);
      table.emplace_back(methods[i].selector, methods[i].types);
    }
    world.make_class(class_name, [table](Object& instance) {
      for (const auto& [selector, types] : table) {
        instance.define(selector, [](const Arguments&) -> Value { return std::monostate{}; });
        // The encodings are kept because initialisation compares them to decide whether an object
        // can be its delegate.
        instance.encodings[selector] = types;
      }
    });
    return 0;
  }, 1);
}

// `result` is written only on success, and its data and size refer to last_result(), so the next
// successful send ends their validity.
HX_EXPORT int hx_send(hx_object* receiver, const char* selector, const hx_value* arguments, size_t count,
                      hx_value* result) {
  return guarded([=](World& world) {
    Object* object = live_object(world, receiver);
    const std::string name = selector ? selector : "";
    Arguments converted;
    // All arguments are converted before the send, so a bad one fails the call before the receiver
    // runs or the journal gets a line.
    for (size_t i = 0; i < count; ++i) converted.push_back(from_bridge(world, arguments[i]));
    if (!object->journaled) {
      last_result() = object->send(name, converted);
    } else {
      const std::string line = journal_line(*object, name, converted);
      try {
        last_result() = object->send(name, converted);
      } catch (const std::exception& error) {
        journal(line + " raised " + error.what());
        // Rethrown so that guarded() still stores the text and returns 1; the journal has the line
        // by then.
        throw;
      }
      journal(line + " -> " + describe(last_result()));
    }
    *result = to_bridge(last_result());
    return 0;
  }, 1);
}

HX_EXPORT const char* hx_last_error(void) { return last_error().c_str(); }
