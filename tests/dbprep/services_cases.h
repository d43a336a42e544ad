#pragma once
// The services-file cases of the starter: a file's bytes before the services step and
// after it. Shared by the logic's tests on either system and the Windows tests on the
// real services file. Every "after" must be left as it is by a second run.

#include <string>
#include <vector>

namespace dbprep_test {

// The entry as appended: on a line of its own, with a break before it only where the
// file's last line has none.
inline const std::string kServicesEntryLine = "gds_db          3050/tcp\r\n";
inline const std::string kServicesEntryLineLf = "gds_db          3050/tcp\n";
inline const std::string kServicesEntryAppended = "\r\n" + kServicesEntryLine;
inline const std::string kServicesEntryAppendedLf = "\n" + kServicesEntryLineLf;

struct TServicesCase {
  const char* What;
  std::string Before;
  std::string After;  // empty: the file stays as it was
};

inline std::vector<TServicesCase> ServicesCases() {
  const std::string entry = kServicesEntryAppended;  // after a line without its break
  const std::string entryLf = kServicesEntryAppendedLf;
  const std::string line = kServicesEntryLine;  // after a line with its break
  const std::string lineLf = kServicesEntryLineLf;
  const std::string pad(200, 'x');
  return {
      // The service name is the first field of a line, in any case, outside a comment.
      {"capitals", "echo 7/tcp\r\nGDS_DB 3050/tcp\r\n", ""},
      {"comment only", "ftp 21/tcp # gds_db\r\n#gds_db 3050/tcp\r\n",
       "ftp 21/tcp # gds_db\r\n#gds_db 3050/tcp\r\n" + line},
      {"another port", "gds_db 3051/tcp\r\n", ""},
      {"blanks and a tab around the name", " \t gds_db\t3050/tcp\r\n", ""},
      {"the name alone", "gds_db", ""},
      {"a comment right after the name", "gds_db#3050/tcp\r\n", ""},
      {"a longer name containing it", "mygds_dbx 3052/tcp\r\n", "mygds_dbx 3052/tcp\r\n" + line},
      {"a longer name starting with it", "gds_db2 3052/tcp\r\n", "gds_db2 3052/tcp\r\n" + line},
      {"a longer name ending with it", "my_gds_db 3052/tcp\r\n", "my_gds_db 3052/tcp\r\n" + line},
      {"the name as an alias only", "ibserver 3050/tcp gds_db\r\n", "ibserver 3050/tcp gds_db\r\n" + line},
      {"no final line break", "ftp 21/tcp", "ftp 21/tcp" + entry},
      {"final CR LF", "ftp 21/tcp\r\n", "ftp 21/tcp\r\n" + line},
      {"empty", "", line},
      // LF ends a line as CR LF and a lone CR do, and the entry takes the file's own
      // line break.
      {"LF only, comment first", "ftp 21/tcp # x\ngds_db 3050/tcp\n", ""},
      {"LF only, no entry", "echo 7/tcp\nftp 21/tcp\n", "echo 7/tcp\nftp 21/tcp\n" + lineLf},
      {"LF only, no final line break", "echo 7/tcp\nftp 21/tcp", "echo 7/tcp\nftp 21/tcp" + entryLf},
      {"LF first, then CR LF", "echo 7/tcp\nftp 21/tcp\r\n", "echo 7/tcp\nftp 21/tcp\r\n" + lineLf},
      {"CR LF first, then LF", "echo 7/tcp\r\nftp 21/tcp\n", "echo 7/tcp\r\nftp 21/tcp\n" + line},
      {"lone CR", "# gds_db\rgds_db 3050/tcp", ""},
      {"lone CR, no entry", "echo 7/tcp\rftp 21/tcp", "echo 7/tcp\rftp 21/tcp" + entry},
      // The test for the entry looks past a Ctrl-Z; the append cuts the file at one in
      // its last 128 bytes.
      {"Ctrl-Z in the tail", "ftp 21/tcp\r\n\x1A\x1A junk", "ftp 21/tcp\r\n" + line},
      {"Ctrl-Z in the tail of an LF file", "ftp 21/tcp\n\x1A junk", "ftp 21/tcp\n" + lineLf},
      {"name only after Ctrl-Z", "ftp 21/tcp\r\n\x1Agds_db 3050/tcp\r\n", ""},
      {"name right after Ctrl-Z on one line", "ftp 21/tcp \x1Agds_db 3050/tcp", ""},
      {"name only after an early Ctrl-Z", "ftp\r\n\x1Agds_db 3050/tcp\r\n" + pad, ""},
      {"early Ctrl-Z, no entry",
       "ftp\r\n\x1A"
       "echo 7/tcp\r\n" +
           pad,
       "ftp\r\n\x1A"
       "echo 7/tcp\r\n" +
           pad + entry},
      {"name before Ctrl-Z", "gds_db 3050/tcp\x1A", ""},
      // The tail is the last 128 bytes: a Ctrl-Z at 128 from the end counts, at 129 not.
      {"Ctrl-Z first byte of the tail", "\x1A" + std::string(127, 'y'), line},
      {"Ctrl-Z just before the tail", "\x1A" + std::string(128, 'y'), "\x1A" + std::string(128, 'y') + entry},
  };
}

}  // namespace dbprep_test
