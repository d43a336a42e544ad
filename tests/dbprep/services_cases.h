#pragma once
// The services-file cases of the starter: a file's bytes before the services step and
// after it. Shared by the logic's tests on either system and the Windows tests on the
// real services file.

#include <string>
#include <vector>

namespace dbprep_test {

inline const std::string kServicesEntryAppended = "\r\ngds_db          3050/tcp\r\n";

struct TServicesCase {
  const char* What;
  std::string Before;
  std::string After;  // empty: the file stays as it was
};

inline std::vector<TServicesCase> ServicesCases() {
  const std::string entry = kServicesEntryAppended;
  const std::string pad(200, 'x');
  return {
      {"capitals", "echo 7/tcp\r\nGDS_DB 3050/tcp\r\n", ""},
      {"comment only", "ftp 21/tcp # gds_db\r\n#gds_db 3050/tcp\r\n", "ftp 21/tcp # gds_db\r\n#gds_db 3050/tcp\r\n" + entry},
      {"another port", "gds_db 3051/tcp\r\n", ""},
      {"longer name", "my_gds_db2 3052/tcp\r\n", ""},
      {"no final line break", "ftp 21/tcp", "ftp 21/tcp" + entry},
      {"final CR LF", "ftp 21/tcp\r\n", "ftp 21/tcp\r\n" + entry},
      {"empty", "", entry},
      // A lone LF does not end a line, so the comment runs on over the entry.
      {"LF only, comment first", "ftp 21/tcp # x\ngds_db 3050/tcp\n", "ftp 21/tcp # x\ngds_db 3050/tcp\n" + entry},
      {"LF only, no comment", "ftp 21/tcp\ngds_db 3050/tcp\n", ""},
      // A lone CR ends a line.
      {"lone CR", "# gds_db\rgds_db 3050/tcp", ""},
      {"Ctrl-Z in the tail", "ftp 21/tcp\r\n\x1A\x1A junk", "ftp 21/tcp\r\n" + entry},
      {"name only after Ctrl-Z", "ftp 21/tcp\r\n\x1Agds_db 3050/tcp\r\n", "ftp 21/tcp\r\n" + entry},
      {"name only after an early Ctrl-Z", "ftp\r\n\x1Agds_db 3050/tcp\r\n" + pad,
       "ftp\r\n\x1Agds_db 3050/tcp\r\n" + pad + entry},
      {"name before Ctrl-Z", "gds_db 3050/tcp\x1A", ""},
      // The tail is the last 128 bytes: a Ctrl-Z at 128 from the end counts, at 129 not.
      {"Ctrl-Z first byte of the tail", "\x1A" + std::string(127, 'y'), entry},
      {"Ctrl-Z just before the tail", "\x1A" + std::string(128, 'y'), "\x1A" + std::string(128, 'y') + entry},
  };
}

}  // namespace dbprep_test
