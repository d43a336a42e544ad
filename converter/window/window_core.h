#pragma once
// What the window takes from the converter core, in the window's own terms.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace converter {

// The root list from the configuration file (iniPath empty: the program's own one).
std::string ReadRootList(const std::string& iniPath);

// A log line as the log box shows it ("[" date time "] " text), still in GBK.
std::string LogLine(std::chrono::system_clock::time_point when, const std::string& text);

// GBK bytes as UTF-8 for display.
std::string DisplayText(const std::string& gbk);

// Switches the command server on with the remote trigger; every ext command runs
// `run` on its connection thread and replies with its result. The server listens
// until the returned handle goes. Raises a failure with the server's message.
std::shared_ptr<void> StartRemoteTrigger(const std::string& iniPath,
                                         std::function<std::string()> run);

}  // namespace converter
