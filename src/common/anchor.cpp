// Anchors the library target; the area grows its sources beside this file.
namespace ostrel::common { void area_anchor() {} }
