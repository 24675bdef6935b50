// A library with only one of the plug-in's two entry points, for the loader's error path.
class IVulFixInterface;

__attribute__((visibility("default"))) IVulFixInterface* GetVulFixInterface() {
  return nullptr;
}
