// The C++ side of the HxCore messaging bridge: loads the framework of an Outlook application and
// sends messages with typed values. The New Outlook reader is written against this class only;
// the C interface below it (hx_bridge.h) is what differs between macOS and the stand-in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct hx_object;

namespace tavrin {

class HxFramework;
class HxObject;

struct HxText {
  std::string value;
};
struct HxBytes {
  std::string value;
};
struct HxDate {
  double seconds_since_1970 = 0;
};

// One argument or result of a message: nil, an integer, a boolean, text, bytes, a date or an
// object.
using HxValue = std::variant<std::monostate, std::int64_t, bool, HxText, HxBytes, HxDate, HxObject>;

// An object or class of the framework's runtime; a default-made one is nil. Every reading throws
// AppError naming the selector when the framework refuses the message or answers with a kind of
// value that the reading cannot take.
class HxObject {
 public:
  HxObject() = default;
  HxObject(const HxFramework* framework, hx_object* handle) : framework_(framework), handle_(handle) {}

  bool is_nil() const { return handle_ == nullptr; }
  hx_object* handle() const { return handle_; }

  HxValue send(std::string_view selector, const std::vector<HxValue>& arguments = {}) const;

  // The result of a message without arguments, read as one kind.
  HxObject object(std::string_view selector) const;         // an object, or nil
  std::string text(std::string_view selector) const;        // nil as "", an object as its description
  std::string bytes(std::string_view selector) const;       // nil as ""
  std::int64_t integer(std::string_view selector) const;    // nil as 0
  bool boolean(std::string_view selector) const;            // nil as false, an integer as != 0
  std::optional<HxDate> date(std::string_view selector) const;  // nil as nothing

  // The elements of this NSArray, in order (count, objectAtIndex:).
  std::vector<HxObject> elements() const;

 private:
  const HxFramework* framework_ = nullptr;
  hx_object* handle_ = nullptr;
};

// The loaded framework. It is never unloaded: objects it handed out must stay valid, and HxCore
// holds process-wide state. One per process.
class HxFramework {
 public:
  // Loads the framework bundle (".../HxCore.framework"). Throws AppError saying why when it does
  // not load.
  explicit HxFramework(const std::filesystem::path& bundle);
  ~HxFramework();
  HxFramework(const HxFramework&) = delete;
  HxFramework& operator=(const HxFramework&) = delete;

  // The class, or nil when the runtime has none.
  HxObject class_named(std::string_view name) const;
  std::vector<std::string> class_method_names(const HxObject& cls) const;
  // A subclass of `superclass` whose methods ({selector, type encoding}) do nothing. Throws
  // AppError when it cannot be defined.
  void define_inert_class(std::string_view name, std::string_view superclass,
                          const std::vector<std::pair<std::string, std::string>>& methods) const;
  HxValue send(const HxObject& receiver, std::string_view selector,
               const std::vector<HxValue>& arguments) const;

  struct Functions;

 private:
  std::unique_ptr<Functions> functions_;
};

}  // namespace tavrin
