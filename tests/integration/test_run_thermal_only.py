"""./scripts/run on a thermal-only model, the RNV4410-PD-71: both streams decode."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from run_models import main  # noqa: E402

sys.exit(main([("00:1C:63:4A:00:01", "RNV4410-PD-71", "thermal only")]))
