namespace ostrel::core { void area_anchor() {} }
