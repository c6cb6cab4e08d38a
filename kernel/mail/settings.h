// Addresses the mail client reaches besides the mail servers themselves: the
// DNS servers of discovery and the certificates it trusts beyond the
// system's. They are settings so that tests and deployments can point them
// elsewhere.
#pragma once

#include <string>

namespace norvel::mail {

struct Settings {
  // The one public DNS server of the fallback resolver ("ip" or "ip:port";
  // port 53 when none is given).
  std::string fallbackDNS = "223.5.5.5";
  // The server of the system resolver; empty uses the system's own
  // configuration.
  std::string systemDNS;
  // A PEM file of certificate authorities trusted besides the system's.
  std::string extraCAFile;
};

Settings CurrentSettings();
void SetSettings(Settings s);

}  // namespace norvel::mail
