/*
 * Hands the three administrator-run calls to MacInstaller unchanged, the install's stop token
 * included, so an empty result still means success and a text is the failure message.
 */
#include "app/InstallerElevation.hpp"

#include "installer/MacInstaller.hpp"

std::optional<std::string> InstallerElevation::installElevated(const InstalledAgentConfig& config,
                                                               std::stop_token cancel) {
  return MacInstaller::installElevated(config, cancel);
}

std::optional<std::string> InstallerElevation::updateElevated() {
  return MacInstaller::updateElevated();
}

std::optional<std::string> InstallerElevation::uninstallElevated() {
  return MacInstaller::uninstallElevated();
}
