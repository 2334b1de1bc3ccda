#include "platform/hx_framework.h"

#include <dlfcn.h>

#include <algorithm>

#include "platform/hx_bridge.h"
#include "util/app_error.h"

namespace tavrin {

struct HxFramework::Functions {
  decltype(&hx_load_bundle) load_bundle = nullptr;
  decltype(&hx_class_named) class_named = nullptr;
  decltype(&hx_class_method_names) class_method_names = nullptr;
  decltype(&hx_define_inert_class) define_inert_class = nullptr;
  decltype(&hx_send) send = nullptr;
  decltype(&hx_last_error) last_error = nullptr;
};

namespace {

constexpr const char* kBinaryName = "HxCore";

#if defined(__APPLE__)
// On macOS the adapter over the Objective-C runtime is linked into the executable and loads the
// bundle itself.
HxFramework::Functions open_bridge(const std::filesystem::path&) {
  return {&hx_load_bundle,        &hx_class_named, &hx_class_method_names,
          &hx_define_inert_class, &hx_send,        &hx_last_error};
}
#else
template <typename Function>
void resolve(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(library, name));
  if (!into) throw AppError(std::string("The framework does not offer ") + name + ".");
}

// Elsewhere the framework binary is the bridge itself.
HxFramework::Functions open_bridge(const std::filesystem::path& bundle) {
  void* library = ::dlopen((bundle / kBinaryName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) throw AppError(std::string("The framework does not load: ") + ::dlerror());
  HxFramework::Functions functions;
  resolve(library, "hx_load_bundle", functions.load_bundle);
  resolve(library, "hx_class_named", functions.class_named);
  resolve(library, "hx_class_method_names", functions.class_method_names);
  resolve(library, "hx_define_inert_class", functions.define_inert_class);
  resolve(library, "hx_send", functions.send);
  resolve(library, "hx_last_error", functions.last_error);
  return functions;
}
#endif

struct ToBridge {
  hx_value operator()(std::monostate) const { return {}; }
  hx_value operator()(std::int64_t integer) const {
    hx_value value{};
    value.kind = HX_INTEGER;
    value.integer = integer;
    return value;
  }
  hx_value operator()(bool boolean) const {
    hx_value value{};
    value.kind = HX_BOOLEAN;
    value.integer = boolean ? 1 : 0;
    return value;
  }
  hx_value operator()(const HxText& text) const { return data(HX_TEXT, text.value); }
  hx_value operator()(const HxBytes& bytes) const { return data(HX_BYTES, bytes.value); }
  hx_value operator()(const HxDate& date) const {
    hx_value value{};
    value.kind = HX_DATE;
    value.seconds = date.seconds_since_1970;
    return value;
  }
  hx_value operator()(const HxObject& object) const {
    hx_value value{};
    value.kind = object.is_nil() ? HX_NIL : HX_OBJECT;
    value.object = object.handle();
    return value;
  }

  static hx_value data(hx_kind kind, const std::string& text) {
    hx_value value{};
    value.kind = kind;
    value.data = text.data();
    value.size = text.size();
    return value;
  }
};

HxValue from_bridge(const HxFramework* framework, const hx_value& value) {
  switch (value.kind) {
    case HX_NIL:
      return std::monostate{};
    case HX_INTEGER:
      return value.integer;
    case HX_BOOLEAN:
      return value.integer != 0;
    case HX_TEXT:
      return HxText{std::string(value.data, value.size)};
    case HX_BYTES:
      return HxBytes{std::string(value.data, value.size)};
    case HX_DATE:
      return HxDate{value.seconds};
    case HX_OBJECT:
      return HxObject(framework, value.object);
  }
  throw AppError("The framework answered with a value of an unknown kind.");
}

[[noreturn]] void unexpected_value(std::string_view selector) {
  throw AppError("Outlook's calendar framework answered " + std::string(selector) +
                 " with an unexpected value.");
}

}  // namespace

HxValue HxObject::send(std::string_view selector, const std::vector<HxValue>& arguments) const {
  if (!framework_) throw AppError("Message " + std::string(selector) + " sent to nil.");
  return framework_->send(*this, selector, arguments);
}

HxObject HxObject::object(std::string_view selector) const {
  const HxValue value = send(selector);
  if (std::holds_alternative<std::monostate>(value)) return {};
  if (const auto* object = std::get_if<HxObject>(&value)) return *object;
  unexpected_value(selector);
}

std::string HxObject::text(std::string_view selector) const {
  const HxValue value = send(selector);
  if (std::holds_alternative<std::monostate>(value)) return {};
  if (const auto* text = std::get_if<HxText>(&value)) return text->value;
  if (const auto* object = std::get_if<HxObject>(&value)) return object->text("description");
  unexpected_value(selector);
}

std::string HxObject::bytes(std::string_view selector) const {
  const HxValue value = send(selector);
  if (std::holds_alternative<std::monostate>(value)) return {};
  if (const auto* bytes = std::get_if<HxBytes>(&value)) return bytes->value;
  unexpected_value(selector);
}

std::int64_t HxObject::integer(std::string_view selector) const {
  const HxValue value = send(selector);
  if (std::holds_alternative<std::monostate>(value)) return 0;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* boolean = std::get_if<bool>(&value)) return *boolean ? 1 : 0;
  unexpected_value(selector);
}

bool HxObject::boolean(std::string_view selector) const {
  const HxValue value = send(selector);
  if (std::holds_alternative<std::monostate>(value)) return false;
  if (const auto* boolean = std::get_if<bool>(&value)) return *boolean;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer != 0;
  unexpected_value(selector);
}

std::optional<HxDate> HxObject::date(std::string_view selector) const {
  const HxValue value = send(selector);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* date = std::get_if<HxDate>(&value)) return *date;
  unexpected_value(selector);
}

std::vector<HxObject> HxObject::elements() const {
  std::vector<HxObject> items;
  const std::int64_t count = integer("count");
  for (std::int64_t index = 0; index < count; ++index) {
    const HxValue item = send("objectAtIndex:", {index});
    const auto* object = std::get_if<HxObject>(&item);
    if (!object) unexpected_value("objectAtIndex:");
    items.push_back(*object);
  }
  return items;
}

HxFramework::HxFramework(const std::filesystem::path& bundle)
    : functions_(std::make_unique<Functions>(open_bridge(bundle))) {
  if (functions_->load_bundle(bundle.c_str()) != 0) {
    throw AppError(std::string("The framework bundle does not load: ") + functions_->last_error());
  }
}

HxFramework::~HxFramework() = default;

HxObject HxFramework::class_named(std::string_view name) const {
  return HxObject(this, functions_->class_named(std::string(name).c_str()));
}

std::vector<std::string> HxFramework::class_method_names(const HxObject& cls) const {
  const std::size_t count = functions_->class_method_names(cls.handle(), nullptr, 0);
  std::vector<const char*> names(count);
  const std::size_t written = functions_->class_method_names(cls.handle(), names.data(), count);
  return std::vector<std::string>(names.begin(), names.begin() + std::min(count, written));
}

void HxFramework::define_inert_class(
    std::string_view name, std::string_view superclass,
    const std::vector<std::pair<std::string, std::string>>& methods) const {
  std::vector<hx_method> table;
  for (const auto& [selector, types] : methods) table.push_back({selector.c_str(), types.c_str()});
  if (functions_->define_inert_class(std::string(name).c_str(), std::string(superclass).c_str(),
                                     table.data(), table.size()) != 0) {
    throw AppError("Could not define " + std::string(name) + ": " + functions_->last_error());
  }
}

HxValue HxFramework::send(const HxObject& receiver, std::string_view selector,
                          const std::vector<HxValue>& arguments) const {
  if (receiver.is_nil()) throw AppError("Message " + std::string(selector) + " sent to nil.");
  std::vector<hx_value> converted;
  for (const HxValue& argument : arguments) converted.push_back(std::visit(ToBridge{}, argument));
  hx_value result{};
  if (functions_->send(receiver.handle(), std::string(selector).c_str(), converted.data(),
                       converted.size(), &result) != 0) {
    throw AppError("Outlook's calendar framework did not accept " + std::string(selector) + ": " +
                   functions_->last_error());
  }
  return from_bridge(this, result);
}

}  // namespace tavrin
