// The one place the build's server host enters the program; see CMakeLists.txt.
extern const char* const kBuiltInServerHost;
const char* const kBuiltInServerHost = VORN_SERVER_HOST;
