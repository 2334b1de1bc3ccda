// Everything this system relies on Microsoft Outlook for Mac to offer, in one place. Outlook is
// installed by the user, lies outside the system and is only ever read: classic ("legacy") Outlook
// through its AppleScript dictionary, New Outlook through a clone of its local store read by its
// own framework HxCore in a reader process. The components that talk to Outlook
// (outlook_calendar, outlook_native, native_reader) take these names from here.
#pragma once

#include <string_view>

namespace tavrin::outlook {

// Application bundle: its existence means Outlook is installed.
inline constexpr std::string_view kSystemApplicationPath = "/Applications/Microsoft Outlook.app";
inline constexpr std::string_view kUserApplicationPath = "Applications/Microsoft Outlook.app";  // under home

// Application and process name, for opening it, scripting it and finding it running.
inline constexpr std::string_view kApplicationName = "Microsoft Outlook";

// Preferences telling which client is active: "1" New Outlook, "0" classic Outlook.
inline constexpr std::string_view kPreferenceDomain = "com.microsoft.Outlook";
inline constexpr std::string_view kRunningNewOutlookKey = "RunningNewOutlook";
inline constexpr std::string_view kIsRunningNewOutlookKey = "IsRunningNewOutlook";

// New Outlook's local store, under the home folder; the migration marker beside it means a
// migration has begun and the store must not be read.
inline constexpr std::string_view kProfileFolder =
    "Library/Group Containers/UBF8T346G9.Office/Outlook/Outlook 15 Profiles/Main Profile";
inline constexpr std::string_view kStoreFileName = "HxStore.hxd";
inline constexpr std::string_view kMigrationMarkerFileName = "HxStoreMigrating.hxd";

// The framework inside the application bundle, and its companions in the same folder.
inline constexpr std::string_view kFrameworksFolder = "Contents/Frameworks";
inline constexpr std::string_view kFrameworkPath = "Contents/Frameworks/HxCore.framework";
inline constexpr std::string_view kFrameworkBinaryName = "HxCore";

// The one class method that initialises the framework: its selector begins with this text, it
// takes this many arguments and answers 0 on success.
inline constexpr std::string_view kInitializerSelectorPrefix = "initializeExtensionWithDelegates";
inline constexpr int kInitializerArgumentCount = 29;

// New Outlook lists its own local pseudo-accounts beside the mail accounts; their addresses end
// with this text (compared without regard to letter case) and their calendars are never offered.
inline constexpr std::string_view kExcludedAccountAddressSuffix = "@hxlocal.invalid";

// What a macOS privacy refusal is about, as the user finds it in System Settings.
inline constexpr std::string_view kAutomationControlName = "Microsoft Outlook";
inline constexpr std::string_view kGroupContainerControlName =
    "Data shared by Microsoft Word and affiliated apps";

}  // namespace tavrin::outlook
