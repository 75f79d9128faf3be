namespace ostrel::accelerator { void area_anchor() {} }
