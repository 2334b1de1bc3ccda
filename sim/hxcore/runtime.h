// The stand-in framework's object runtime: objects that answer selectors, classes that make
// instances, and the few Foundation classes the reader uses (NSObject, NSArray, NSURL, NSUUID,
// NSDateInterval). Objects behave as Objective-C's do as far as the bridge can tell: an unknown
// selector or an argument of the wrong kind raises, nil results are nil, and every object handed
// out lives until the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace hxsim {

class Object;

struct Text {
  std::string value;
};
struct Bytes {
  std::string value;
};
struct Date {
  double seconds = 0;  // since 1970
};

using Value = std::variant<std::monostate, std::int64_t, bool, Text, Bytes, Date, Object*>;
using Arguments = std::vector<Value>;
using Method = std::function<Value(const Arguments&)>;

// What Objective-C would raise: an unrecognized selector, arguments that do not fit.
struct Raised : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Object {
 public:
  Object(std::string class_name, bool is_class) : class_name_(std::move(class_name)), is_class_(is_class) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const std::string& class_name() const { return class_name_; }
  bool is_class() const { return is_class_; }

  void define(const std::string& selector, Method method) { methods_[selector] = std::move(method); }
  // A getter without arguments that answers `value`.
  void define_property(const std::string& selector, Value value);
  bool responds_to(const std::string& selector) const { return methods_.count(selector) > 0; }
  std::vector<std::string> selectors() const;

  // Raises for an unknown selector or an argument count that does not match its colons.
  Value send(const std::string& selector, const Arguments& arguments);

  // Type encodings of inert methods, kept so that callers can check a delegate's signatures.
  std::map<std::string, std::string> encodings;
  // Messages to this object go to the journal.
  bool journaled = false;

 private:
  std::string class_name_;
  bool is_class_;
  std::map<std::string, Method> methods_;
};

// Everything the runtime knows: objects, classes by name, the journal of what was sent to the
// framework. One per process, guarded by `mutex`.
class World {
 public:
  static World& get();

  std::mutex mutex;  // held by every bridge call

  // A new object owned by the world.
  Object* make(const std::string& class_name);
  // A class whose "alloc" makes an instance prepared by `prepare` (instances answer "init" with
  // themselves and "description" with their class name unless `prepare` says otherwise).
  Object* make_class(const std::string& name, std::function<void(Object&)> prepare = {});
  Object* class_named(const std::string& name) const;
  bool is_live(const Object* object) const { return live_.count(object) > 0; }

  Object* make_array(std::vector<Object*> items);

  void install_foundation();

 private:
  World() = default;

  std::vector<std::unique_ptr<Object>> objects_;
  std::set<const Object*> live_;
  std::map<std::string, Object*> classes_;
};

// Reading arguments: each raises when the argument is not of the kind.
std::int64_t integer_argument(const Arguments& arguments, std::size_t index);
bool boolean_argument(const Arguments& arguments, std::size_t index);
std::string text_argument(const Arguments& arguments, std::size_t index);
Object* object_argument(const Arguments& arguments, std::size_t index);  // nil gives nullptr
double date_argument(const Arguments& arguments, std::size_t index);

// A value as the journal writes it: 15, YES, "text", <hex>, @seconds, an object as its
// description ("<Class>" unless the class says otherwise), nil.
std::string describe(const Value& value);

}  // namespace hxsim
