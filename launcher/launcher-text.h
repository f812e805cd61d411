// The launcher's conversions between its UTF-8 Windows paths and what the layer's calls,
// Qt's file classes and libarchive take.
#pragma once
#include <QString>
#include <string>

#include "ustring.h"
#include "win32.h"

namespace launcher_text {

inline const WCHAR* Wide(const ustring& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

inline ustring FromWide(const WCHAR* w) { return ustring(reinterpret_cast<const uchar16_t*>(w)); }

// The host path of a Windows path; empty when it names nothing the layer maps.
inline std::string HostPath(const ustring& win) {
  std::string host;
  if (!w32::WindowsToHost(std::u16string(Wide(win)), host)) return std::string();
  return host;
}

inline QString HostPathQ(const ustring& win) { return QString::fromStdString(HostPath(win)); }

}  // namespace launcher_text
