"""./scripts/run on the default model, the QS5503-TR (thermal and visible): both
streams decode; the application, aborted with SIGABRT, is started again by the
supervisor and serves both streams again."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from run_models import main  # noqa: E402

sys.exit(main([("00:1C:63:D6:00:01", "QS5503-TR", "thermal and visible")], abort=True))
