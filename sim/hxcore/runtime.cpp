/*
 * Runs a small object model in the manner of Objective-C: an object is a table from selector text
 * to closures, and send finds the closure, checks the argument count and calls it. World creates
 * and owns the objects, and class objects are found by name and make instances through alloc. The
 * closures hold raw Object pointers, which works because the world never removes an object. They
 * read their arguments through the typed readers, which raise on a wrong kind.
 */
#include "runtime.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace hxsim {
namespace {

// A selector takes one argument for each colon: "init" takes none, "initWithStartDate:endDate:"
// takes two.
std::size_t colons_in(const std::string& selector) {
  return static_cast<std::size_t>(std::count(selector.begin(), selector.end(), ':'));
}

// Indexes count from 0 in code and from 1 in messages, so index 0 reads as "argument 1". Being
// noreturn lets the typed readers end on this call without a return value.
[[noreturn]] void wrong_kind(std::size_t index, const char* expected) {
  throw Raised("argument " + std::to_string(index + 1) + " is not " + expected);
}

const Value& argument_at(const Arguments& arguments, std::size_t index) {
  if (index >= arguments.size()) throw Raised("missing argument " + std::to_string(index + 1));
  return arguments[index];
}

std::string random_uuid_text() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string text = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
  for (char& c : text) {
    if (c == 'x') c = "0123456789ABCDEF"[digit(device)];
  }
  return text;
}

}  // namespace

void Object::define_property(const std::string& selector, Value value) {
  methods_[selector] = [value](const Arguments&) { return value; };
}

std::vector<std::string> Object::selectors() const {
  std::vector<std::string> names;
  for (const auto& entry : methods_) names.push_back(entry.first);
  return names;
}

Value Object::send(const std::string& selector, const Arguments& arguments) {
  const auto found = methods_.find(selector);
  if (found == methods_.end()) {
    throw Raised(std::string(is_class_ ? "+[" : "-[") + class_name_ + " " + selector +
                 "]: unrecognized selector sent to " + (is_class_ ? "class" : "instance"));
  }
  if (colons_in(selector) != arguments.size()) {
    throw Raised(selector + " takes " + std::to_string(colons_in(selector)) + " arguments, not " +
                 std::to_string(arguments.size()));
  }
  // The closure runs straight from its entry in methods_. It may add other selectors to the same
  // object, as initWithStartDate:endDate: does, because inserting into a std::map leaves existing
  // entries in place; it must not redefine the selector being run, which would replace the closure
  // while it executes.
  return found->second(arguments);
}

World& World::get() {
  static World* world = [] {
    auto* made = new World();  // never destroyed: handles stay valid until the process ends
    // Called on the new pointer, since World::get() would re-enter the initialisation of this
    // static.
    made->install_foundation();
    return made;
  }();
  return *world;
}

Object* World::make(const std::string& class_name) {
  // Growth of objects_ moves the unique_ptrs and not the objects, so the address captured by init
  // and kept in live_ stays good.
  objects_.push_back(std::make_unique<Object>(class_name, false));
  Object* object = objects_.back().get();
  live_.insert(object);
  object->define("init", [object](const Arguments&) -> Value { return object; });
  object->define_property("description", Text{"<" + class_name + ">"});
  return object;
}

Object* World::make_class(const std::string& name, std::function<void(Object&)> prepare) {
  objects_.push_back(std::make_unique<Object>(name, true));
  Object* cls = objects_.back().get();
  live_.insert(cls);
  cls->define("alloc", [this, name, prepare](const Arguments&) -> Value {
    Object* instance = make(name);
    // Runs after make has set init and description, which is what lets prepare replace them, and
    // anew at each alloc, so each instance gets its own closures.
    if (prepare) prepare(*instance);
    return instance;
  });
  cls->define_property("description", Text{name});
  classes_[name] = cls;
  return cls;
}

Object* World::class_named(const std::string& name) const {
  const auto found = classes_.find(name);
  return found == classes_.end() ? nullptr : found->second;
}

Object* World::make_array(std::vector<Object*> items) {
  Object* array = make("NSArray");
  array->define_property("count", static_cast<std::int64_t>(items.size()));
  // The items are captured by value: the array is a snapshot that ignores later changes to the
  // caller's vector. With 3 items the indexes 0 to 2 answer, while -1 and 3 raise.
  array->define("objectAtIndex:", [items](const Arguments& arguments) -> Value {
    const std::int64_t index = integer_argument(arguments, 0);
    if (index < 0 || static_cast<std::size_t>(index) >= items.size()) {
      throw Raised("NSRangeException: index " + std::to_string(index) + " beyond bounds");
    }
    return items[static_cast<std::size_t>(index)];
  });
  return array;
}

void World::install_foundation() {
  make_class("NSObject");
  make_class("NSArray");
  // The text is drawn at alloc, so one NSUUID answers the same string each time it is asked.
  make_class("NSUUID", [](Object& uuid) { uuid.define_property("UUIDString", Text{random_uuid_text()}); });
  Object* url = make_class("NSURL");
  url->define("fileURLWithPath:", [this](const Arguments& arguments) -> Value {
    const std::string path = text_argument(arguments, 0);
    Object* made = make("NSURL");
    made->define_property("path", Text{path});
    made->define_property("isFileURL", true);
    made->define_property("description", Text{"file://" + path});
    return made;
  });
  make_class("NSDateInterval", [](Object& interval) {
    // startDate and endDate exist only after this initialiser has run; before that, sending them
    // raises as an unknown selector. Equal dates pass.
    interval.define("initWithStartDate:endDate:", [&interval](const Arguments& arguments) -> Value {
      const double start = date_argument(arguments, 0);
      const double end = date_argument(arguments, 1);
      if (end < start) throw Raised("NSInternalInconsistencyException: end date precedes start date");
      interval.define_property("startDate", Date{start});
      interval.define_property("endDate", Date{end});
      return &interval;
    });
  });
}

std::int64_t integer_argument(const Arguments& arguments, std::size_t index) {
  const Value& value = argument_at(arguments, index);
  // The variant must hold exactly this kind: a BOOL is not taken as 1 or 0.
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  wrong_kind(index, "an integer");
}

bool boolean_argument(const Arguments& arguments, std::size_t index) {
  const Value& value = argument_at(arguments, index);
  if (const auto* boolean = std::get_if<bool>(&value)) return *boolean;
  wrong_kind(index, "a BOOL");
}

std::string text_argument(const Arguments& arguments, std::size_t index) {
  const Value& value = argument_at(arguments, index);
  if (const auto* text = std::get_if<Text>(&value)) return text->value;
  wrong_kind(index, "an NSString");
}

Object* object_argument(const Arguments& arguments, std::size_t index) {
  const Value& value = argument_at(arguments, index);
  // Nil is a valid object argument, so callers must check for nullptr; the readers of the other
  // kinds raise on nil.
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  if (const auto* object = std::get_if<Object*>(&value)) return *object;
  wrong_kind(index, "an object");
}

double date_argument(const Arguments& arguments, std::size_t index) {
  const Value& value = argument_at(arguments, index);
  if (const auto* date = std::get_if<Date>(&value)) return date->seconds;
  wrong_kind(index, "an NSDate");
}

std::string describe(const Value& value) {
  struct Describer {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(std::int64_t integer) const { return std::to_string(integer); }
    std::string operator()(bool boolean) const { return boolean ? "YES" : "NO"; }
    std::string operator()(const Text& text) const { return "\"" + text.value + "\""; }
    std::string operator()(const Bytes& bytes) const {
      std::string hex = "<";
      // Taking each char as unsigned keeps 0xff from being sign-extended, so the bytes 0a ff give
      // "<0aff>".
      for (unsigned char byte : bytes.value) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
      }
      return hex + ">";
    }
    std::string operator()(const Date& date) const {
      char text[40];
      std::snprintf(text, sizeof text, "@%.6f", date.seconds);
      return text;
    }
    // Objects as their description: "<HxSyncPreferences>", a URL as "file:///folder".
    std::string operator()(Object* object) const {
      if (!object) return "nil";
      const Value description = object->send("description", {});
      const auto* text = std::get_if<Text>(&description);
      return text ? text->value : "<" + object->class_name() + ">";
    }
  };
  return std::visit(Describer{}, value);
}

}  // namespace hxsim
