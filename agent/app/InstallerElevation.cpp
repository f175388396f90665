#include "app/InstallerElevation.hpp"

#include "installer/MacInstaller.hpp"

std::optional<std::string> InstallerElevation::installElevated(const InstalledAgentConfig& config) {
  return MacInstaller::installElevated(config);
}

std::optional<std::string> InstallerElevation::updateElevated() {
  return MacInstaller::updateElevated();
}

std::optional<std::string> InstallerElevation::uninstallElevated() {
  return MacInstaller::uninstallElevated();
}
