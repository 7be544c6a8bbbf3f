// Numbers of the pictures embedded in zorulua.exe (resources/zorulua.rc, RCDATA).
#pragma once

#define ZORULUA_PICTURE_BACKGROUND 101
#define ZORULUA_PICTURE_RUN 102
#define ZORULUA_PICTURE_STOP 103
#define ZORULUA_PICTURE_LOG 104
#define ZORULUA_PICTURE_SCRIPT 105
#define ZORULUA_PICTURE_DEVICE 106
#define ZORULUA_PICTURE_EXIT 107
