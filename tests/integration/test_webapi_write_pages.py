"""SetParam against the running application: the audio, camera, display, ETC and event pages
(lib/webapi_write_common.py says what is checked)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from webapi_write_common import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(("audio", "camera", "display", "etc", "event"), commands=False))
