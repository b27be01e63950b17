# Pass-through on a linked pair kept on GPU 1 by the panel (TdnPanelMode 3): every draw reaches
# GPU 1 alone, GPU 0 shows each frame, and the frames equal the one-GPU run's, windowed and
# full-screen, with the calls made at once or through the workers.
set(passthrough_frame "draws GPU 1 [0-9]+, shown on GPU 0, copies [1-9][0-9]* \\([1-9][0-9]* bytes\\)")
set(passthrough_frames "frame 0: ${passthrough_frame}\nframe 1: ${passthrough_frame}\nframe 2: ${passthrough_frame}\ncheck: 3 frames equal")
set(passthrough_panel --topology ${CMAKE_CURRENT_BINARY_DIR}/pair.txt --set TdnPanelMode=3 --set TdnPanelGpu=1
  --exe TslGame.exe --frames 3 --check)
tdnsim_case(PassthroughPanelOnGpu1ShowsEveryFrameOnGpu0 EXIT 0 OUTPUT "${passthrough_frames}"
  ARGS ${passthrough_panel} --set EpMtEnable=0)
tdnsim_case(PassthroughPanelOnGpu1FullscreenThroughTheWorkers EXIT 0
  OUTPUT "EpMt worker yes, GpuMt workers 2.*${passthrough_frames}" ARGS ${passthrough_panel} --fullscreen)
# The switchable pair that renders on its high-performance GPU 1 without migration.
tdnsim_case(PassthroughSwitchableFullscreenShowsEveryFrameOnGpu0 EXIT 0 OUTPUT "${passthrough_frames}"
  ARGS ${availability_args} --availability 4 --frames 3 --fullscreen --check)
