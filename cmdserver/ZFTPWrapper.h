#pragma once
// TZFTPWrapper: the command server component under the class name the converter places.

#include "cmdserver/uQzFtp.h"

namespace cmdserver {

class TZFTPWrapper : public TQzFtpServerStd {
public:
  TZFTPWrapper() = default;
  ~TZFTPWrapper() override { Shutdown(); }
};

}  // namespace cmdserver
