CREATE TABLE IF NOT EXISTS dns_records (
    domain TEXT NOT NULL,
    record_type TEXT NOT NULL CHECK(record_type IN ('A', 'AAAA', 'MX', 'TXT', 'NS', 'CNAME', 'PTR', 'SOA', 'SRV', 'CAA', 'NAPTR', 'DS', 'DNSKEY', 'RRSIG', 'NSEC', 'TLSA', 'SSHFP')),
    value TEXT NOT NULL,
    ttl INTEGER DEFAULT 3600,
    PRIMARY KEY (domain, record_type, value)
) WITHOUT ROWID
