#include "framework.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "store.h"

namespace hxsim {
namespace {

namespace fs = std::filesystem;

// The knobs of Resources/HxSimSettings.json in the bundle.
struct Settings {
  std::int64_t initializer_result = 0;  // answered instead of initialising, when not 0
  int initializer_selectors = 1;        // how many initializers begin with the searched name
  bool create_migration_marker = false; // HxStoreMigrating.hxd appears during initialisation
  bool refuse_service_objects = true;   // any sign-in, keychain, network or migration object fails
};

// Nothing leads back to fresh, and initialisation needs fresh. Uninitialising sets its state from
// any other, so doing it first also blocks a later initialisation.
enum class State { fresh, initialised, uninitialised };

// `loaded` keeps the classes from being installed twice. `root` is set just before the state
// becomes initialised, and pending_journal holds lines as long as journal_file is empty.
struct Framework {
  bool loaded = false;
  Settings settings;
  State state = State::fresh;
  Object* root = nullptr;
  std::vector<std::string> pending_journal;
  fs::path journal_file;
};

Framework& framework() {
  static Framework* instance = new Framework();  // outlives every exit handler
  return *instance;
}

// Initializer result codes of the stand-in.
constexpr std::int64_t kNoStore = 2;
// This one means that the file exists but load_store() failed on it; kNoStore covers a missing
// folder or file.
constexpr std::int64_t kUnreadableStore = 3;
constexpr std::int64_t kAlreadyInitialised = 17;
constexpr std::int64_t kBadArgument = 22;
constexpr std::int64_t kRefusedServiceObject = 86;

// Appended to an initializer's name. Its leading colon ends the name itself and takes argument 1,
// so authDelegate is argument 2 and reserved is argument 29. The positions used in the checks
// below count this way.
constexpr const char* kInitializerTail =
    ":authDelegate:keychainDelegate:networkDelegate:tokenBroker:connectivityMonitor:hostFlags:"
    "isTestHost:bundleIdentifier:displayName:version:deviceId:platform:dataFolder:storeMigrator:"
    "preferences:httpClient:accountProvisioner:secureStorage:pushChannel:identityProvider:"
    "telemetryUploader:schemaMigrator:serviceEndpoints:scenario:legacyImporter:bootScenario:"
    "proxyResolver:reserved:";

// The initializer's argument positions through which HxCore could sign in, use the keychain,
// reach the network or migrate the store.
struct ServiceSlot {
  // Counted from 1, so the value is at arguments[position - 1].
  int position;
  const char* kind;
};
// Ascending, so when several service objects are given the journal names the one at the lowest
// position.
constexpr ServiceSlot kServiceSlots[] = {
    {2, "sign-in"},   {3, "keychain"},   {4, "network"},   {5, "sign-in"},   {6, "network"},
    {15, "migration"}, {17, "network"},  {18, "sign-in"},  {19, "keychain"}, {20, "network"},
    {21, "sign-in"},  {22, "network"},   {23, "migration"}, {24, "network"},  {26, "migration"},
    {28, "network"},
};

struct DelegateMethod {
  const char* selector;
  const char* types;
};
// The type strings must match exactly what the delegate's class was defined with. logHxEvent must
// stay first, because initialise() sends kDelegateMethods[0] with that method's five arguments.
constexpr DelegateMethod kDelegateMethods[] = {
    {"logHxEvent:eventName:structuredData:privacy:eventDataTypes:", "v@:@@@CC"},
    {"hxCoreWillCrash:", "v@:@"},
    {"hxCoreCriticalError:hxtag:id:", "v@:C@q"},
};

// The file is opened and closed for each line, so a line is handed to the system before the next
// step runs, even if the process ends abruptly afterwards.
void append_to_journal_file(const std::string& line) {
  std::ofstream(framework().journal_file, std::ios::app) << line << '\n';
}

// The first folder wins; later calls change nothing. journal_file is set before the loop because
// append_to_journal_file() reads it, and the waiting lines go first to keep the journal in order.
void attach_journal(const fs::path& file) {
  Framework& state = framework();
  if (!state.journal_file.empty()) return;
  state.journal_file = file;
  for (const std::string& line : state.pending_journal) append_to_journal_file(line);
  state.pending_journal.clear();
}

// Runs at process exit. A line appears only if nobody uninitialised HxCore, which lets a reader of
// the journal tell the two endings apart.
void report_exit_state() {
  if (framework().state == State::initialised) journal("process ended with HxCore initialised");
}

Settings read_settings(const fs::path& bundle) {
  Settings settings;
  const fs::path file = bundle / "Resources" / "HxSimSettings.json";
  std::ifstream stream(file);
  // A bundle without the file runs on the defaults of Settings.
  if (!stream) return settings;
  try {
    const nlohmann::json json = nlohmann::json::parse(stream);
    // A missing key keeps its default, while a value of the wrong type throws and becomes a raised
    // error like malformed JSON.
    settings.initializer_result = json.value("initializer_result", settings.initializer_result);
    settings.initializer_selectors = json.value("initializer_selectors", settings.initializer_selectors);
    settings.create_migration_marker = json.value("create_migration_marker", settings.create_migration_marker);
    settings.refuse_service_objects = json.value("refuse_service_objects", settings.refuse_service_objects);
  } catch (const nlohmann::json::exception& error) {
    throw Raised("unreadable " + file.string() + ": " + error.what());
  }
  return settings;
}

// Nil can arrive in two forms, as an empty value or as a null object pointer, and both must count
// or a null pointer would be refused as a service object.
bool is_nil(const Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return true;
  const auto* object = std::get_if<Object*>(&value);
  return object && *object == nullptr;
}

// Null unless the value is an instance whose class name is exactly this one; the class object
// itself does not count.
Object* instance_of(const Value& value, const std::string& class_name) {
  const auto* object = std::get_if<Object*>(&value);
  if (!object || !*object || (*object)->is_class() || (*object)->class_name() != class_name) return nullptr;
  return *object;
}

// Judges an object by its recorded encodings, not its class name, so a class from
// hx_define_inert_class() qualifies when its three methods carry the expected types.
bool fits_delegate(const Value& value) {
  const auto* object = std::get_if<Object*>(&value);
  if (!object || !*object || (*object)->is_class()) return false;
  for (const DelegateMethod& method : kDelegateMethods) {
    const auto found = (*object)->encodings.find(method.selector);
    if (found == (*object)->encodings.end() || found->second != method.types) return false;
  }
  return true;
}

// What is wrong with the arguments that must carry something, if anything.
std::optional<std::string> argument_problem(const Arguments& arguments) {
  // Turns the 1-based positions of the messages into indexes; the full list of 29 arguments must
  // be present.
  const auto at = [&arguments](int position) -> const Value& { return arguments[position - 1]; };
  // The second parameter only supplies a type: is(8, bool{}) asks whether argument 8 holds a bool,
  // whatever its value.
  const auto is = [&](int position, auto kind) { return std::holds_alternative<decltype(kind)>(at(position)); };
  if (!fits_delegate(at(1))) return "1: not a delegate with the three HxCore delegate methods";
  if (!is(7, std::int64_t{}) || !is(13, std::int64_t{}) || !is(29, std::int64_t{})) return "7, 13 or 29: not an integer";
  if (!is(8, bool{})) return "8: not a BOOL";
  for (int position : {9, 10, 11, 25}) {
    if (!is(position, Text{})) return std::to_string(position) + ": not text";
  }
  if (!instance_of(at(12), "NSUUID")) return "12: not an NSUUID";
  Object* url = instance_of(at(14), "NSURL");
  if (!url || !std::get<bool>(url->send("isFileURL", {}))) return "14: not a file URL";
  Object* preferences = instance_of(at(16), "HxGlobalDefaultPreferences");
  // A setter defines its property when it is called, so this asks that setSyncPreferences: was
  // sent to the object beforehand.
  if (!preferences || !preferences->responds_to("syncPreferences")) {
    return "16: not global preferences with sync preferences";
  }
  if (!instance_of(at(27), "HxStartBootPerformanceScenarioArgs")) return "27: not boot scenario arguments";
  return std::nullopt;
}

// Each check has its own result code, and the first that fails decides. A failure before the state
// changes leaves it fresh, so a corrected call can still succeed in the same process.
Value initialise(World& world, const Arguments& arguments) {
  Framework& state = framework();
  if (state.state != State::fresh) {
    journal("refused: HxCore was initialised before in this process");
    return kAlreadyInitialised;
  }
  // Done before the general argument check, so that a service object gets its own code even if
  // other arguments are wrong too.
  if (state.settings.refuse_service_objects) {
    for (const ServiceSlot& slot : kServiceSlots) {
      if (!is_nil(arguments[slot.position - 1])) {
        journal(std::string("refused ") + slot.kind + " object " + describe(arguments[slot.position - 1]) +
                " at argument " + std::to_string(slot.position));
        return kRefusedServiceObject;
      }
    }
  }
  if (const auto problem = argument_problem(arguments)) {
    journal("rejected argument " + *problem);
    return kBadArgument;
  }
  // Argument 14 has just been confirmed to be a file URL, so its path can be asked for. This step
  // must not move above argument_problem().
  const fs::path folder = std::get<Text>(std::get<Object*>(arguments[13])->send("path", {})).value;
  // With an error code the file checks report false instead of throwing, which leads to kNoStore.
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    journal("no data folder at " + folder.string());
    return kNoStore;
  }
  // From here on lines go to the data folder, including those kept from earlier refused attempts.
  // Attaching before the store is opened lets store failures reach the file as well.
  attach_journal(folder / "HxSimJournal.log");
  // A configured result ends the call before the store is touched, and the state stays fresh.
  if (state.settings.initializer_result != 0) return state.settings.initializer_result;
  if (!fs::is_regular_file(folder / "HxStore.hxd", error)) {
    journal("no HxStore.hxd in " + folder.string());
    return kNoStore;
  }
  try {
    state.root = load_store(world, folder / "HxStore.hxd");
  } catch (const StoreError& problem) {
    journal(problem.what());
    return kUnreadableStore;
  }
  // Set before the delegate hears of it, so `root` already answers when the event is sent.
  state.state = State::initialised;
  std::get<Object*>(arguments[0])->send(kDelegateMethods[0].selector,
                                        {Text{"local"}, Text{"HxCoreInitialized"}, std::monostate{},
                                         std::int64_t{0}, std::int64_t{0}});
  // The marker is created after success, so the caller gets 0 and can notice the migration only by
  // the file or the journal.
  if (state.settings.create_migration_marker) {
    std::ofstream(folder / "HxStoreMigrating.hxd") << "migration in progress\n";
    journal("migration begun: HxStoreMigrating.hxd created");
  }
  return std::int64_t{0};
}

// "setMaxToastEntries:" records what it is given as the property "maxToastEntries".
template <typename Kind>
void define_setter(Object& object, const std::string& selector, const char* required_class = nullptr) {
  // Drops "set" and the final colon: "setMaxToastEntries:" has 19 characters, and 15 of them from
  // index 3 give "MaxToastEntries", whose first letter is then lowered.
  std::string property = selector.substr(3, selector.size() - 4);
  property[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(property[0])));
  // The method refers to the object it is defined on, so it must not be run after that object is
  // gone.
  object.define(selector, [&object, property, required_class](const Arguments& arguments) -> Value {
    if constexpr (std::is_same_v<Kind, Object*>) {
      Object* given = object_argument(arguments, 0);
      // Kind Object* needs a required_class; the other kinds ignore it.
      if (!given || given->class_name() != required_class) {
        throw Raised(property + " must be an instance of " + required_class);
      }
      object.define_property(property, given);
    } else if constexpr (std::is_same_v<Kind, bool>) {
      object.define_property(property, boolean_argument(arguments, 0));
    } else {
      object.define_property(property, integer_argument(arguments, 0));
    }
    return std::monostate{};
  });
}

void install_hxcore(World& world, const Settings& settings) {
  Object* core = world.make_class("HxCore");
  core->journaled = true;
  static constexpr const char* kInitializerNames[] = {"initializeExtensionWithDelegates",
                                                      "initializeExtensionWithDelegatesAndOptions"};
  // With 0 the initializer exists under a name that does not begin with
  // "initializeExtensionWithDelegates", so a search for that prefix finds nothing.
  if (settings.initializer_selectors == 0) {
    core->define(std::string("initializeWithDelegates") + kInitializerTail,
                 [&world](const Arguments& arguments) { return initialise(world, arguments); });
  }
  // 1 installs the first name and 2 both, where the first is a prefix of the second and the search
  // becomes ambiguous. Larger numbers act as 2. Every name leads to the same initialise().
  for (int i = 0; i < settings.initializer_selectors && i < 2; ++i) {
    core->define(kInitializerNames[i] + std::string(kInitializerTail),
                 [&world](const Arguments& arguments) { return initialise(world, arguments); });
  }
  // Nil before initialisation and again after uninitialising, although state.root keeps its
  // pointer.
  core->define("root", [](const Arguments&) -> Value {
    const Framework& state = framework();
    return state.state == State::initialised ? Value{state.root} : Value{};
  });
  core->define("uninitializeExtensionAndShouldFailSubsequentLoads:", [](const Arguments& arguments) -> Value {
    // Read only to check that a boolean was given; its value changes nothing.
    boolean_argument(arguments, 0);
    framework().state = State::uninitialised;
    return std::monostate{};
  });

  // The flag is set twice on purpose: inside the setup for each instance, and on the returned
  // class for messages sent to the class itself.
  world.make_class("HxGlobalDefaultPreferences", [](Object& preferences) {
    preferences.journaled = true;
    define_setter<bool>(preferences, "setWaitForAllowUserDataNetworkConnections:");
    define_setter<std::int64_t>(preferences, "setMaxToastEntries:");
    define_setter<bool>(preferences, "setIsFlagReminderEnabled:");
    define_setter<Object*>(preferences, "setSyncPreferences:", "HxSyncPreferences");
  })->journaled = true;
  world.make_class("HxSyncPreferences", [](Object& preferences) {
    preferences.journaled = true;
    define_setter<std::int64_t>(preferences, "setReplicationBatchSize:");
    define_setter<std::int64_t>(preferences, "setDefaultDayBasedSyncWindow:");
    define_setter<std::int64_t>(preferences, "setDeviceStoreContactSchemaVersion:");
    define_setter<bool>(preferences, "setDayBasedSyncWindowEnabledForHxS:");
    define_setter<bool>(preferences, "setDayBasedSyncWindowEnabledForImap:");
    define_setter<bool>(preferences, "setDayBasedSyncWindowEnabledForCloudCache:");
    define_setter<bool>(preferences, "setPinMailItemSortEnabled:");
  })->journaled = true;
  world.make_class("HxStartBootPerformanceScenarioArgs",
                   [](Object& arguments) { arguments.journaled = true; })->journaled = true;
}

// Asks the loader which file contains a function of this binary; report_exit_state merely serves
// as an address inside it. The canonical form resolves symlinks, so the comparisons with other
// canonical paths hold.
fs::path own_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&report_exit_state), &info) == 0 || !info.dli_fname) {
    throw Raised("cannot tell where HxCore was loaded from");
  }
  return fs::canonical(fs::path(info.dli_fname).parent_path());
}

// Goes through the colon-separated entries and compares them in canonical form, so a symlinked
// entry still matches. Empty entries and those that do not exist are passed over.
bool is_on_framework_path(const fs::path& folder) {
  const char* variable = std::getenv("DYLD_FRAMEWORK_PATH");
  std::stringstream entries(variable ? variable : "");
  for (std::string entry; std::getline(entries, entry, ':');) {
    std::error_code error;
    if (!entry.empty() && fs::canonical(entry, error) == folder && !error) return true;
  }
  return false;
}

}  // namespace

// Lines wait in memory until attach_journal() names a file; if no initialisation gets that far,
// they are never written.
void journal(const std::string& line) {
  Framework& state = framework();
  if (state.journal_file.empty()) {
    state.pending_journal.push_back(line);
  } else {
    append_to_journal_file(line);
  }
}

void load_bundle(World& world, const std::string& path) {
  const fs::path bundle = own_folder();
  std::error_code error;
  // A path that cannot be resolved comes back empty and so differs from the bundle, which raises
  // the same error as a wrong path.
  if (fs::canonical(path, error) != bundle || error) throw Raised("no HxCore bundle at " + path);
  // The folder that holds the bundle must be listed, not the bundle itself: for
  // /F/HxCore.framework the variable has to name /F.
  if (!is_on_framework_path(bundle.parent_path())) {
    throw Raised("HxCore's companion frameworks do not load: DYLD_FRAMEWORK_PATH does not name " +
                 bundle.parent_path().string());
  }
  Framework& state = framework();
  // A repeated load still passes the checks above but leaves settings and classes as they are.
  if (state.loaded) return;
  state.settings = read_settings(bundle);
  install_hxcore(world, state.settings);
  // Set after reading and installing, so a load that failed on unreadable settings can be tried
  // again. The exit handler is registered once for the same reason.
  state.loaded = true;
  std::atexit(report_exit_state);
}

}  // namespace hxsim
