// Per-channel frame queue (four channels of 512 slots). Only the init is used
// by the running system; the queue owns the buffers it holds.
#pragma once

int VideoDecodeQueueInit(int ch);
int VideoDecodeQueuePut(int ch, int length, unsigned char *buffer, int video);
int VideoDecodeQueueGet(int ch, int *length, unsigned char **buffer);
int VideoDecodeQueueClear(int ch);
int VideoDecodeQueueGetNum(int ch);
int VideoDecodeQueueGetVideoNum(int ch);
int VideoDecodeQueueGetState(int ch);
int VideoDecodeQueueSetState(int ch, int state);
