#pragma once

#include "app/AppPlatform.hpp"

// The model's Elevation on the installer's administrator-run actions (pkexec, this
// executable run as root with --install-from, --update-installed or --uninstall). Holds no
// state; each call blocks its caller until the root process has exited.
class InstallerElevation : public Elevation {
 public:
  std::optional<std::string> installElevated(const InstalledAgentConfig& config,
                                             std::stop_token cancel) override;
  std::optional<std::string> updateElevated() override;
  std::optional<std::string> uninstallElevated() override;
};
