// The video step of setup_main: choose the mode the kernel starts in and record the screen in
// the setup's display_info. The video code defines it (video_choice.cpp).
#pragma once

void choose_video_mode();
