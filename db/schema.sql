-- placeholder until the full schema lands
CREATE TABLE IF NOT EXISTS thisdev (id INTEGER PRIMARY KEY);
