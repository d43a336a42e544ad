// dbprep [-v]: does its whole work without arguments. --help and --version print and
// end without doing anything; any other argument is a usage error (exit code 2).
#include "dbprep/dbprep.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#ifndef KARBEX_VERSION
#define KARBEX_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  CLI::App app{
      "Makes the InterBase 6 server in dbprep's own folder the machine's InterBase installation and "
      "starts it, unless a server or its guardian already runs. Silent on success; exit code 1 after "
      "an error report.",
      "dbprep"};
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Say what was done, or why nothing was")->disable_flag_override();
  app.set_version_flag("--version", std::string("dbprep ") + KARBEX_VERSION, "Print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help or --version, printed on standard output
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::cerr << "dbprep: " << message << " (see dbprep --help)" << std::endl;
    return 2;
  }
  dbprep::TSystemHost host;
  host.SetVerbose(verbose);
  return dbprep::RunProgram(host);
}
