"""./scripts/run on the visible-only models: the PX410_EVK (image sensor) and the
PX410_QUENDA (camera module) stream their visible picture on both channels."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from run_models import main  # noqa: E402

sys.exit(main([("00:1C:63:00:00:01", "PX410_EVK", "visible only"),
              ("00:1C:63:01:00:01", "PX410_QUENDA", "visible only, camera module")]))
