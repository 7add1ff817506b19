"""SetParam against the running application: the serial, system and video pages
(lib/webapi_write_common.py says what is checked)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from webapi_write_common import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(("serial", "system", "video"), commands=False))
