namespace veska { }
