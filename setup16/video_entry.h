// The video step of setup_main: choose the mode the kernel starts in and record the screen in
// the setup's display_info. The video code (video_*.cpp) defines it; text_mode_standin.cpp holds
// a weak stand-in that records the text screen only.
#pragma once

void choose_video_mode();
