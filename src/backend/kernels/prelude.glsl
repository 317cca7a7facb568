// Constants shared by every kernel; the host's dispatch arithmetic uses the same values.
const uint LINEAR_THREADS = 64u;  // workgroup size of the linear kernels
const uint GRID_X = 4194240u;     // invocations in one grid row: 65535 workgroups x 64
const uint WINDOW_BINS = 256u;    // bins covered by one scatter window
