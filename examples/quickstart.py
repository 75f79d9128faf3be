"""Builds and imports ostrel and shows what the native module offers."""

import ostrel
from ostrel import _native

print("ostrel native module:", _native.__name__)
print("registered:", ", ".join(_native.__all__) or "(nothing yet)")
