CREATE TABLE IF NOT EXISTS dns_records_changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT
);
CREATE TABLE IF NOT EXISTS dns_records_changes_file (
    identity INTEGER NOT NULL
);
INSERT INTO dns_records_changes_file (identity)
    SELECT random() WHERE NOT EXISTS (SELECT 1 FROM dns_records_changes_file);
CREATE INDEX IF NOT EXISTS dns_records_by_folded_name ON dns_records (lower(domain));
CREATE TRIGGER IF NOT EXISTS dns_records_changes_insert AFTER INSERT ON dns_records
BEGIN
    INSERT INTO dns_records_changes (domain) VALUES (new.domain);
END;
CREATE TRIGGER IF NOT EXISTS dns_records_changes_delete AFTER DELETE ON dns_records
BEGIN
    INSERT INTO dns_records_changes (domain) VALUES (old.domain);
END;
CREATE TRIGGER IF NOT EXISTS dns_records_changes_update AFTER UPDATE ON dns_records
BEGIN
    INSERT INTO dns_records_changes (domain) VALUES (old.domain);
    INSERT INTO dns_records_changes (domain) SELECT new.domain WHERE new.domain IS NOT old.domain;
END;
