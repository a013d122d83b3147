#!/usr/bin/env python3
"""Fails when a page uses a member that the model it reaches through Views
lacks: qmllint names the model's C++ type in such a warning.

qmllint QML_BUILD_DIR FILE...: QML_BUILD_DIR is the build's client/ folder,
which holds the client's QML modules.
"""

import glob
import os
import subprocess
import sys

MODULE_DIRS = ("views/qml", "widgets/qml", "l10n/qml", "map/qml")


def main():
    qmllint, build, *files = sys.argv[1:]
    # Without the declared singleton qmllint would check nothing here.
    types = glob.glob(os.path.join(build, "views/qml/Talvane/Views/Models/*.qmltypes"))
    if not any('"Talvane.Views.Models/Views 1.0"' in open(t).read() for t in types):
        print("qml_models_lint: no singleton Views in the qmltypes of Talvane.Views.Models")
        return 1
    cmd = [qmllint]
    for d in MODULE_DIRS:
        cmd += ["-I", os.path.join(build, d)]
    # The module's copies, so that a page finds the pages of the other
    # folders of its module (the sources sit in several folders).
    module = os.path.join(build, "views/qml/Talvane/Views")
    copies = [os.path.join(module, os.path.basename(f)) for f in files]
    missing = [c for c in copies if not os.path.exists(c)]
    if missing:
        print("qml_models_lint: not in the built module: " + ", ".join(missing))
        return 1
    out = subprocess.run(cmd + copies, capture_output=True, text=True)
    lines = (out.stdout + out.stderr).splitlines()
    faults = [l for l in lines if l.startswith("Warning:") and "talvane::views::" in l]
    for f in faults:
        print(f)
    print(f"qml_models_lint: {len(faults)} use(s) of a model member that does not exist in {len(files)} files")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
