// The stream description and session record of the RTSP client library as the
// depacketiser tests and fuzz target lay them out (the fields the depacketisers
// use, with the library's names and buffer sizes).
#pragma once

namespace depacktest
{
struct Stream {
    int sub_type;
    char *rtpmap;
    char *mlti_data;
};
struct Session {
    char buff[1048576];
    int buffer_len;
    char a_buff[5120];
    int b_buff_len;
    int discontinuity;
    unsigned short packet;
    Stream *stream;
    char frame[1048576];
    int frame_cur_pos;
};
} // namespace depacktest
