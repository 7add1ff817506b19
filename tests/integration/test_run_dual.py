"""./scripts/run on the dual model RN4450-PD with a five-second GOP: both streams
decode; /Secondary2, /Secondary3 and /audio (no source on this camera) answer
DESCRIBE with 503; the time from PLAY to the first IDR picture is printed and
checked loosely."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from run_models import main  # noqa: E402

sys.exit(main([("00:1C:63:D4:00:01", "RN4450-PD", "dual")], first_picture=True))
