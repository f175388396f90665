#pragma once

// The two modes of an installed agent, wired to this machine: the root service daemon and the
// screen helper of a graphical session (Qt for the sharing bar, X11 for the screen). Both take
// the root folder of the installation from MacInstaller::kRootVariable, as the installer does.
int runDaemon(int argc, char** argv);
int runScreenHelper(int argc, char** argv);
