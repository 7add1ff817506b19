#!/usr/bin/python3
"""Reference server of the RTSP benchmark: gst-rtsp-server serving an H.264
file (MP4) on /Primary, shared by all clients; with "unshared" each client
gets the file from its start (the client library's tests compare frames).
  /usr/bin/python3 gst_rtsp_reference.py PORT FILE [unshared]"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port, path = sys.argv[1], sys.argv[2]
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
# room for every client of the benchmark to connect at once
server.set_backlog(1024)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( filesrc location=%s ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )" % path)
factory.set_shared(len(sys.argv) < 4 or sys.argv[3] != "unshared")
server.get_mount_points().add_factory("/Primary", factory)
server.attach(None)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
loop.run()
